// A host mutex for the machine's short, hot critical sections (the pool's tables, for one): it
// spins briefly before it sleeps, so a thread that finds it held by another core for a few
// hundred nanoseconds does not pay a futex sleep and wake-up. Same use as std::mutex
// (std::lock_guard, std::unique_lock); ThreadSanitizer sees the std::mutex inside.
#pragma once

#include <mutex>

namespace sim {

class SpinThenBlockMutex {
public:
    void lock()
    {
        for (unsigned spins = 0; spins < kSpins; ++spins)
        {
            if (mutex_.try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    // About a microsecond of pauses: longer than the sections it guards, shorter than a sleep.
    static constexpr unsigned kSpins = 100;
    std::mutex mutex_;
};

} // namespace sim
