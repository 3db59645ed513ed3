// A host mutex for the machine's short, hot critical sections (the verifier's object-use
// records, for one): it spins briefly before it sleeps, so a thread that finds it held by another
// core for a few hundred nanoseconds does not pay a futex sleep and wake-up. Same use as
// std::mutex (std::lock_guard, std::unique_lock); ThreadSanitizer sees the std::mutex inside.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace sim {

//
// A spinning waiter watches a held flag beside the mutex with plain reads and tries the mutex only
// when the flag says it is free: each try is an atomic write that takes the line from the holder,
// and waiters trying in a row would bounce it between their cores while the holder works on it.
class SpinThenBlockMutex {
public:
    void lock()
    {
        for (unsigned spins = 0; spins < kSpins; ++spins)
        {
            if (!held_.load(std::memory_order_relaxed) && mutex_.try_lock())
            {
                held_.store(true, std::memory_order_relaxed);
                return;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
        held_.store(true, std::memory_order_relaxed);
    }
    bool try_lock()
    {
        if (held_.load(std::memory_order_relaxed) || !mutex_.try_lock())
            return false;
        held_.store(true, std::memory_order_relaxed);
        return true;
    }
    void unlock()
    {
        held_.store(false, std::memory_order_relaxed);
        mutex_.unlock();
    }

private:
    // About a microsecond of pauses: longer than the sections it guards, shorter than a sleep.
    static constexpr unsigned kSpins = 100;
    std::mutex mutex_;
    // A hint only (the mutex orders the sections): set by the holder once it has the mutex,
    // cleared before it lets go. A stale reading costs a try or a pause, never a wrong outcome.
    std::atomic<bool> held_{false};
};

// A host lock for the machine's shortest critical sections: a record looked up and a few fields
// changed, with no wait, no call out of the machine and no other lock taken inside. Taking it is
// one atomic exchange and giving it back a plain release store, where a mutex pays an atomic
// operation each way; a busy data path takes such a lock several times per packet. A thread that
// finds it held spins briefly and then yields its core until the holder is done: nobody sleeps on
// it, which is why the sections it guards must stay short. Same use as std::mutex.
class HostSpinLock {
public:
    void lock()
    {
        if (__builtin_expect(!held_.exchange(true, std::memory_order_acquire), 1))
            return;
        Contended();
    }
    bool try_lock()
    {
        return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    __attribute__((noinline)) void Contended()
    {
        for (unsigned spins = 0;; ++spins)
        {
            if (spins < kSpins)
            {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            else
            {
                std::this_thread::yield();
            }
            if (try_lock())
                return;
        }
    }

    // About a microsecond of pauses before the core is offered to others.
    static constexpr unsigned kSpins = 100;
    std::atomic<bool> held_{false};
};

} // namespace sim
