// Executive services over the kernel core: fast mutexes and the recorded timer resolution.
#include <atomic>
#include <memory>
#include <vector>

#include "ke_fixture.h"

namespace ketest {
namespace {

// Each test boots a fresh simulated kernel, drives executive services on it and checks the visible
// state. The mutex tests share one fast mutex, initialised in SetUp once the base fixture's kernel
// exists, and cover ownership, exclusion between threads and reported misuse. The timer test
// builds its own kernels in turn, because it checks that recorded calls don't outlive a boot.
class FastMutexTest : public KernelTest {
protected:
    void SetUp() override { ExInitializeFastMutex(&mutex_); }
    FAST_MUTEX mutex_;
};

TEST_F(FastMutexTest, OwnerRunsAtApcLevelAndOthersWait)
{
    ExAcquireFastMutex(&mutex_);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    EXPECT_EQ(mutex_.Owner, KeGetCurrentThread());

    std::atomic<bool> tried{false}, acquired{false};
    Thread other([&] {
        EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex_));
        tried = true;
        ExAcquireFastMutex(&mutex_);
        acquired = true;
        ExReleaseFastMutex(&mutex_);
    });
    // Gives the other thread time to fail its try and block in the acquire; without this, tried
    // could still be false.
    sim::clock::SleepFor(kMillisecond);
    EXPECT_TRUE(tried);
    EXPECT_FALSE(acquired) << "waits while the mutex is owned";
    ExReleaseFastMutex(&mutex_);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    other.Join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(mutex_.Count, 1) << "free again";
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex_));
    ExReleaseFastMutex(&mutex_);
}

TEST_F(FastMutexTest, ExcludesUnderContention)
{
    constexpr int kThreads = 4, kRounds = 300;
    int counter = 0; // only touched with the mutex held
    {
        std::vector<std::unique_ptr<Thread>> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.push_back(std::make_unique<Thread>([&] {
                for (int i = 0; i < kRounds; ++i)
                {
                    ExAcquireFastMutex(&mutex_);
                    // The read and the write are split around the sleep, so an overlapping owner
                    // would lose increments and the total would fall below 4 * 300 = 1200.
                    int seen = counter;
                    if (i % 16 == 0)
                        sim::clock::SleepFor(kMillisecond); // a wait while owning it is legal
                    counter = seen + 1;
                    ExReleaseFastMutex(&mutex_);
                }
            }));
    }
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST_F(FastMutexTest, MisuseIsReported)
{
    sim::verifier::Recorder recorder;
    ExReleaseFastMutex(&mutex_);
    EXPECT_EQ(recorder.Count(sim::verifier::Rule::ContractViolation), 1u) << "release without owning";
    ExAcquireFastMutex(&mutex_);
    ExAcquireFastMutex(&mutex_);
    EXPECT_EQ(recorder.Count(sim::verifier::Rule::ContractViolation), 2u) << "not recursive";
    // One release frees the mutex after two acquires, so the refused one must leave no extra hold.
    ExReleaseFastMutex(&mutex_);
    EXPECT_EQ(mutex_.Count, 1);
}

TEST(TimerResolutionTest, RequestsAreRecordedPerBoot)
{
    {
        sim::Kernel kernel;
        EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
        // In 100 ns units, a 10 us request is raised to 0.5 ms.
        EXPECT_EQ(ExSetTimerResolution(100, TRUE), 5000u) << "clamped to the finest";
        EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
        auto calls = sim::ex::TimerResolutionCalls();
        // Stops the test here on a mismatch, before the indexing below.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].desiredTime, 10000u);
        EXPECT_TRUE(calls[0].set);
        EXPECT_FALSE(calls[2].set);
    }
    sim::Kernel kernel;
    EXPECT_TRUE(sim::ex::TimerResolutionCalls().empty());
}

} // namespace
} // namespace ketest
