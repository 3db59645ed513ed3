// Remove locks: holds by tag, removal waiting for the last holder, acquires refused once removal
// has begun, and releases that have no matching acquire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "io_fixture.h"

namespace {

using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAre;
using ::testing::Pair;

class IoRemoveLockTest : public ::testing::Test {
protected:
    IoRemoveLockTest() { IoInitializeRemoveLock(&lock_, 'kLmR', 0, 0); }
    PVOID Tag(int n) { return (PVOID)(ULONG_PTR)(0x1000 + n); }

    sim::Kernel kernel_;
    IO_REMOVE_LOCK lock_;
};

TEST_F(IoRemoveLockTest, HoldsAreCountedPerTag)
{
    EXPECT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    EXPECT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    EXPECT_EQ(IoAcquireRemoveLock(&lock_, Tag(2)), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 3);
    EXPECT_THAT(sim::io::RemoveLockHolders(&lock_), ElementsAre(Pair(Tag(1), 2), Pair(Tag(2), 1)));
    IoReleaseRemoveLock(&lock_, Tag(1));
    IoReleaseRemoveLock(&lock_, Tag(2));
    EXPECT_THAT(sim::io::RemoveLockHolders(&lock_), ElementsAre(Pair(Tag(1), 1)));
    IoReleaseRemoveLock(&lock_, Tag(1));
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 0);
    EXPECT_EQ(lock_.Common.IoCount, 1); // the initial bias stays until removal
}

// A tag whose holds were taken partly while another tag held the lock and partly after it left
// is one holder with all its holds.
TEST_F(IoRemoveLockTest, ATagHoldingBeforeAndAfterAnotherLeftIsListedOnce)
{
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(2)), STATUS_SUCCESS);
    IoReleaseRemoveLock(&lock_, Tag(1));
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(2)), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(3)), STATUS_SUCCESS);
    EXPECT_THAT(sim::io::RemoveLockHolders(&lock_), ElementsAre(Pair(Tag(2), 2), Pair(Tag(3), 1)));
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 3);
    IoReleaseRemoveLock(&lock_, Tag(2));
    EXPECT_THAT(sim::io::RemoveLockHolders(&lock_), ElementsAre(Pair(Tag(2), 1), Pair(Tag(3), 1)));
}

// A lock whose memory was given back and initialised again, after its old record went to another
// lock, is counted in its new record: a thread that last used the old one finds the right one.
TEST_F(IoRemoveLockTest, ALockInitialisedAgainAfterItsRecordWentElsewhereKeepsItsOwnHolds)
{
    Recorder recorder;
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    IoReleaseRemoveLock(&lock_, Tag(1));
    sim::io::detail::ForgetRemoveLocksIn(&lock_, sizeof(lock_));
    IO_REMOVE_LOCK other;
    IoInitializeRemoveLock(&other, 'kLmR', 0, 0); // may take the record lock_ had
    IoInitializeRemoveLock(&lock_, 'kLmR', 0, 0);
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&other, Tag(2)), STATUS_SUCCESS);
    EXPECT_THAT(sim::io::RemoveLockHolders(&lock_), ElementsAre(Pair(Tag(1), 1)));
    EXPECT_THAT(sim::io::RemoveLockHolders(&other), ElementsAre(Pair(Tag(2), 1)));
    IoReleaseRemoveLock(&lock_, Tag(1));
    IoReleaseRemoveLock(&other, Tag(2));
    EXPECT_TRUE(sim::io::RemoveLockHolders(&lock_).empty());
    EXPECT_TRUE(sim::io::RemoveLockHolders(&other).empty());
    EXPECT_EQ(lock_.Common.IoCount, 1);
    EXPECT_EQ(other.Common.IoCount, 1);
    EXPECT_TRUE(recorder.Violations().empty());
    sim::io::detail::ForgetRemoveLocksIn(&other, sizeof(other));
}

// A call that names a wrong record size is reported, each time, and still does its work: the
// hold is taken and dropped as with the right size.
TEST_F(IoRemoveLockTest, AWrongRecordSizeIsReportedAndTheHoldStillCounted)
{
    constexpr ULONG kWrongSize = sizeof(IO_REMOVE_LOCK) + 8;
    Recorder recorder;
    EXPECT_EQ(IoAcquireRemoveLockEx(&lock_, Tag(1), __FILE__, __LINE__, kWrongSize), STATUS_SUCCESS);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_THAT(sim::io::RemoveLockHolders(&lock_), ElementsAre(Pair(Tag(1), 1)));
    IoReleaseRemoveLockEx(&lock_, Tag(1), kWrongSize);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 2u);
    EXPECT_EQ(recorder.Count(Rule::RemoveLockOverRelease), 0u);
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 0);
    EXPECT_EQ(lock_.Common.IoCount, 1);
}

// Many IRPs in flight at once, as on a busy device: holds of hundreds of tags (pointers a few
// bytes apart, NULL among them) taken and dropped out of order keep every other tag's count, and a
// release of a tag that holds nothing is still reported.
TEST_F(IoRemoveLockTest, ManyTagsKeepTheirCountsThroughOutOfOrderReleases)
{
    constexpr int kTags = 300;
    auto tagOf = [](int n) { return n == 0 ? (PVOID)NULL : (PVOID)(ULONG_PTR)(0x7f0000001000ull + 0x40ull * n); };
    std::map<PVOID, LONG> expected;
    for (int n = 0; n < kTags; ++n)
        for (int k = 0; k <= n % 3; ++k)
        {
            ASSERT_EQ(IoAcquireRemoveLock(&lock_, tagOf(n)), STATUS_SUCCESS);
            expected[tagOf(n)]++;
        }
    // Release every tag once, in a scattered order, then check the survivors.
    for (int i = 0; i < kTags; ++i)
    {
        const int n = (i * 7919) % kTags;
        IoReleaseRemoveLock(&lock_, tagOf(n));
        if (--expected[tagOf(n)] == 0)
            expected.erase(tagOf(n));
    }
    std::vector<std::pair<PVOID, LONG>> want(expected.begin(), expected.end());
    EXPECT_EQ(sim::io::RemoveLockHolders(&lock_), want);
    LONG total = 0;
    for (auto& [tag, holds] : want)
        total += holds;
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), total);
    {
        Recorder recorder;
        IoReleaseRemoveLock(&lock_, tagOf(3)); // n % 3 == 0: its one hold is gone
        EXPECT_TRUE(recorder.Saw(Rule::RemoveLockOverRelease));
    }
    for (auto& [tag, holds] : want)
        for (LONG k = 0; k < holds; ++k)
            IoReleaseRemoveLock(&lock_, tag);
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 0);
    EXPECT_TRUE(sim::io::RemoveLockHolders(&lock_).empty());
    EXPECT_EQ(lock_.Common.IoCount, 1);
}

TEST_F(IoRemoveLockTest, RemovalWaitsForTheLastHolderAndRefusesNewAcquires)
{
    constexpr LONGLONG kHoldTime = 250 * sim::clock::kMillisecond;
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS); // the remover's own hold
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(2)), STATUS_SUCCESS); // a request in flight
    KEVENT removing;
    KeInitializeEvent(&removing, NotificationEvent, FALSE);
    NTSTATUS lateAcquire = STATUS_SUCCESS;
    LONGLONG releasedAt = 0;
    iotest::Thread holder([&] {
        iotest::WaitForever(&removing);
        LARGE_INTEGER interval;
        interval.QuadPart = -kHoldTime;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        lateAcquire = IoAcquireRemoveLock(&lock_, Tag(3));
        releasedAt = sim::clock::SinceBoot();
        IoReleaseRemoveLock(&lock_, Tag(2));
    });
    LONGLONG start = sim::clock::SinceBoot();
    KeSetEvent(&removing, IO_NO_INCREMENT, FALSE);
    IoReleaseRemoveLockAndWait(&lock_, Tag(1));
    LONGLONG returnedAt = sim::clock::SinceBoot();
    holder.Join();

    EXPECT_GE(returnedAt - start, kHoldTime);
    EXPECT_GE(returnedAt, releasedAt);
    EXPECT_EQ(lateAcquire, STATUS_DELETE_PENDING);
    EXPECT_EQ(lock_.Common.IoCount, 0);
    EXPECT_EQ(IoAcquireRemoveLock(&lock_, Tag(4)), STATUS_DELETE_PENDING);
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 0);
}

TEST_F(IoRemoveLockTest, RemovalWithNoOtherHolderReturnsAtOnce)
{
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    LONGLONG start = sim::clock::SinceBoot();
    IoReleaseRemoveLockAndWait(&lock_, Tag(1));
    EXPECT_EQ(sim::clock::SinceBoot(), start);
    EXPECT_EQ(lock_.Common.IoCount, 0);
}

// Lock memory that was never initialised where it lies finds no record, whatever its bytes say:
// the acquire is reported and refused no hold, the release is reported, and the initialised lock
// beside it keeps its own holds.
struct Uninitialised {
    const char* name;
    void (*fill)(IO_REMOVE_LOCK* memory, const IO_REMOVE_LOCK& initialised);
};

class IoRemoveLockUninitialisedTest : public IoRemoveLockTest, public ::testing::WithParamInterface<Uninitialised> {};

TEST_P(IoRemoveLockUninitialisedTest, AcquireAndReleaseAreReportedAndLeaveOtherLocksAlone)
{
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    IO_REMOVE_LOCK other;
    GetParam().fill(&other, lock_);
    {
        Recorder recorder;
        IoAcquireRemoveLock(&other, Tag(2));
        EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    }
    {
        Recorder recorder;
        IoReleaseRemoveLock(&other, Tag(1));
        EXPECT_EQ(recorder.Count(Rule::RemoveLockOverRelease), 1u);
    }
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&other), 0);
    EXPECT_THAT(sim::io::RemoveLockHolders(&lock_), ElementsAre(Pair(Tag(1), 1)));
    IoReleaseRemoveLock(&lock_, Tag(1));
    EXPECT_EQ(lock_.Common.IoCount, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IoRemoveLockUninitialisedTest,
    ::testing::Values(
        Uninitialised{"Zeroed", [](IO_REMOVE_LOCK* m, const IO_REMOVE_LOCK&) { std::memset(m, 0, sizeof(*m)); }},
        Uninitialised{"ReservedBytesAllOnes",
                      [](IO_REMOVE_LOCK* m, const IO_REMOVE_LOCK&) {
                          std::memset(m, 0, sizeof(*m));
                          std::memset(m->Common.Reserved, 0xFF, sizeof(m->Common.Reserved));
                      }},
        Uninitialised{"ReservedBytesOfALowIndex",
                      [](IO_REMOVE_LOCK* m, const IO_REMOVE_LOCK&) {
                          std::memset(m, 0, sizeof(*m));
                          m->Common.Reserved[0] = 1;
                      }},
        Uninitialised{"ByteCopyOfAnInitialisedLock",
                      [](IO_REMOVE_LOCK* m, const IO_REMOVE_LOCK& initialised) {
                          std::memcpy(static_cast<void*>(m), &initialised, sizeof(*m));
                      }}),
    [](const ::testing::TestParamInfo<Uninitialised>& info) { return std::string(info.param.name); });

// A lock initialised again where it lies starts over: no holds, no holders, and a release of a
// hold taken before is a release of a tag that holds none.
TEST_F(IoRemoveLockTest, InitialisingAgainStartsWithNoHolds)
{
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    IoInitializeRemoveLock(&lock_, 'kLmR', 0, 0);
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 0);
    EXPECT_TRUE(sim::io::RemoveLockHolders(&lock_).empty());
    Recorder recorder;
    IoReleaseRemoveLock(&lock_, Tag(1));
    EXPECT_EQ(recorder.Count(Rule::RemoveLockOverRelease), 1u);
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(2)), STATUS_SUCCESS);
    EXPECT_THAT(sim::io::RemoveLockHolders(&lock_), ElementsAre(Pair(Tag(2), 1)));
    IoReleaseRemoveLock(&lock_, Tag(2));
}

// Threads taking and dropping holds at once, on one lock and on locks of their own, as the
// threads of a busy device do: every count comes out exact.
TEST_F(IoRemoveLockTest, HoldsFromManyThreadsAtOnceStayExact)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    IO_REMOVE_LOCK own[kThreads];
    for (IO_REMOVE_LOCK& lock : own)
        IoInitializeRemoveLock(&lock, 'nwOR', 0, 0);
    std::vector<std::unique_ptr<iotest::Thread>> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(std::make_unique<iotest::Thread>([this, t, &own] {
            for (int i = 0; i < kRounds; ++i)
            {
                // One hold of each kept for every tenth round; the others dropped at once.
                const bool keep = i % 10 == 0;
                EXPECT_EQ(IoAcquireRemoveLock(&lock_, Tag(t)), STATUS_SUCCESS);
                EXPECT_EQ(IoAcquireRemoveLock(&own[t], Tag(i % 7)), STATUS_SUCCESS);
                if (!keep)
                {
                    IoReleaseRemoveLock(&own[t], Tag(i % 7));
                    IoReleaseRemoveLock(&lock_, Tag(t));
                }
            }
        }));
    for (auto& thread : threads)
        thread->Join();
    constexpr LONG kKept = kRounds / 10;
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), kThreads * kKept);
    EXPECT_EQ(lock_.Common.IoCount, 1 + kThreads * kKept);
    std::vector<std::pair<PVOID, LONG>> want;
    for (int t = 0; t < kThreads; ++t)
        want.emplace_back(Tag(t), kKept);
    EXPECT_EQ(sim::io::RemoveLockHolders(&lock_), want);
    for (int t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(sim::io::RemoveLockHoldCount(&own[t]), kKept);
        for (const auto& [tag, holds] : sim::io::RemoveLockHolders(&own[t]))
            for (LONG k = 0; k < holds; ++k)
                IoReleaseRemoveLock(&own[t], tag);
        for (LONG k = 0; k < kKept; ++k)
            IoReleaseRemoveLock(&lock_, Tag(t));
        EXPECT_EQ(own[t].Common.IoCount, 1);
    }
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 0);
}

// Removal while threads keep taking and dropping holds: the remover returns only once every hold
// taken before its removal began is dropped, every acquire after that is refused, and the count
// ends at 0 with nothing reported.
TEST_F(IoRemoveLockTest, RemovalRacingAcquirersWaitsForEveryGrantedHold)
{
    constexpr int kThreads = 3;
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(0)), STATUS_SUCCESS);
    Recorder recorder;
    std::atomic<int> refused{0};
    std::atomic<bool> removed{false};
    std::atomic<int> started{0};
    std::vector<std::unique_ptr<iotest::Thread>> threads;
    for (int t = 1; t <= kThreads; ++t)
        threads.push_back(std::make_unique<iotest::Thread>([&, t] {
            // Each thread goes on until its acquire is refused (removal has begun).
            for (int i = 0;; ++i)
            {
                if (IoAcquireRemoveLock(&lock_, Tag(t)) != STATUS_SUCCESS)
                {
                    refused++;
                    return;
                }
                EXPECT_FALSE(removed.load()) << "a hold granted after the remover returned";
                if (i == 100)
                    started++;
                IoReleaseRemoveLock(&lock_, Tag(t));
            }
        }));
    // Removal begins once every thread has had holds granted.
    while (started.load() < kThreads)
        YieldProcessor();
    IoReleaseRemoveLockAndWait(&lock_, Tag(0));
    removed = true;
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 0);
    for (auto& thread : threads)
        thread->Join();
    EXPECT_EQ(refused.load(), kThreads);
    EXPECT_EQ(lock_.Common.IoCount, 0);
    EXPECT_TRUE(recorder.Violations().empty());
}

struct OverRelease {
    const char* name;
    void (*fault)(PIO_REMOVE_LOCK lock);
};

class IoRemoveLockOverReleaseTest : public IoRemoveLockTest, public ::testing::WithParamInterface<OverRelease> {};

TEST_P(IoRemoveLockOverReleaseTest, IsReportedOnceAndNeverDrivesTheCountNegative)
{
    Recorder recorder;
    ASSERT_EQ(IoAcquireRemoveLock(&lock_, Tag(1)), STATUS_SUCCESS);
    GetParam().fault(&lock_);
    EXPECT_EQ(recorder.Count(Rule::RemoveLockOverRelease), 1u);
    EXPECT_EQ(recorder.Violations().size(), 1u);
    EXPECT_GE(lock_.Common.IoCount, 0);
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&lock_), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IoRemoveLockOverReleaseTest,
    ::testing::Values(
        OverRelease{"TagNeverAcquired",
                    [](PIO_REMOVE_LOCK lock) {
                        IoReleaseRemoveLock(lock, (PVOID)0x2000);
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                    }},
        OverRelease{"ReleasedTwice",
                    [](PIO_REMOVE_LOCK lock) {
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                        IoAcquireRemoveLock(lock, (PVOID)0x1001);
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                    }},
        // Tag 0x1001 is the first acquired: its holds are counted apart from the other tags'
        // until it holds none and another tag takes its place.
        OverRelease{"TagGoneAfterAnotherTookItsPlace",
                    [](PIO_REMOVE_LOCK lock) {
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                        IoAcquireRemoveLock(lock, (PVOID)0x1002);
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                        IoReleaseRemoveLock(lock, (PVOID)0x1002);
                    }},
        OverRelease{"TagCountedInBothPlacesReleasedOnceTooOften",
                    [](PIO_REMOVE_LOCK lock) {
                        IoAcquireRemoveLock(lock, (PVOID)0x1002); // beside 0x1001
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                        IoAcquireRemoveLock(lock, (PVOID)0x1002); // in the place 0x1001 left
                        IoReleaseRemoveLock(lock, (PVOID)0x1002);
                        IoReleaseRemoveLock(lock, (PVOID)0x1002);
                        IoReleaseRemoveLock(lock, (PVOID)0x1002);
                    }},
        OverRelease{"OtherTagWhileTheFirstIsHeld",
                    [](PIO_REMOVE_LOCK lock) {
                        IoAcquireRemoveLock(lock, (PVOID)0x1002);
                        IoReleaseRemoveLock(lock, (PVOID)0x1002);
                        IoReleaseRemoveLock(lock, (PVOID)0x1002);
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                    }},
        OverRelease{"ReleaseAfterTheRemovalWait",
                    [](PIO_REMOVE_LOCK lock) {
                        IoReleaseRemoveLockAndWait(lock, (PVOID)0x1001);
                        IoReleaseRemoveLock(lock, (PVOID)0x1001);
                    }}),
    [](const ::testing::TestParamInfo<OverRelease>& info) { return std::string(info.param.name); });

} // namespace
