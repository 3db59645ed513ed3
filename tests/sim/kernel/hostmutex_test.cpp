// The machine's host locks: each excludes other host threads from what it guards, and a lock
// that is held refuses try_lock until it is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/kernel/hostmutex.h"

namespace {

template <typename Lock>
class HostLockTest : public ::testing::Test {
protected:
    Lock lock_;
};

using HostLocks = ::testing::Types<sim::HostSpinLock, sim::SpinThenBlockMutex>;
TYPED_TEST_SUITE(HostLockTest, HostLocks);

// More threads than the host may have cores for, so that a holder is sometimes descheduled
// inside the section and the others must wait for it, not just spin past it.
TYPED_TEST(HostLockTest, ExcludesOtherThreads)
{
    const unsigned threads = std::max(4u, 2 * std::thread::hardware_concurrency());
    constexpr int kRounds = 2000;
    long counter = 0; // only touched under the lock
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i)
                {
                    std::lock_guard<TypeParam> guard(this->lock_);
                    if (inside.fetch_add(1, std::memory_order_relaxed) != 0)
                        overlapped = true;
                    long seen = counter;
                    if (i % 64 == 0)
                        std::this_thread::yield();
                    counter = seen + 1;
                    inside.fetch_sub(1, std::memory_order_relaxed);
                }
            });
        for (std::thread& w : workers)
            w.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, (long)threads * kRounds);
}

TYPED_TEST(HostLockTest, TryLockFailsWhileHeldAndSucceedsOnceReleased)
{
    this->lock_.lock();
    bool took = true;
    std::thread([&] { took = this->lock_.try_lock(); }).join();
    EXPECT_FALSE(took);
    this->lock_.unlock();
    std::thread([&] {
        took = this->lock_.try_lock();
        if (took)
            this->lock_.unlock();
    }).join();
    EXPECT_TRUE(took);
}

} // namespace
