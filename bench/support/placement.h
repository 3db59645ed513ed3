// Where the host runs a benchmark's threads: the processors the process may use, pinning a
// thread to one, and how long a cache line takes to move between two of them. On a virtual
// machine the host moves its processors between the real machine's core groups, and a line then
// takes ~50 ns one way between near ones and ~230 ns between far ones: figures of threads handing
// each other data follow that placement, so benchmarks report it beside them.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace bench
{

// The processors the calling thread may run on, in order, at most limit of them.
inline std::vector<int> AllowedCpus(size_t limit = CPU_SETSIZE)
{
    std::vector<int> cpus;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < limit; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    return cpus;
}

inline void PinTo(int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
}

// Gives the calling thread back, when it goes, the processors it had when it was made.
class KeepAffinity
{
  public:
    KeepAffinity() : kept_(sched_getaffinity(0, sizeof(saved_), &saved_) == 0) {}
    ~KeepAffinity()
    {
        if (kept_)
            pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    }
    KeepAffinity(const KeepAffinity&) = delete;
    KeepAffinity& operator=(const KeepAffinity&) = delete;

  private:
    cpu_set_t saved_;
    bool kept_;
};

// One way, ns, of a line bounced between processors a and b: the calling thread is pinned to a
// (and stays so), a partner thread to b.
inline double LineTransferNs(int a, int b)
{
    constexpr long kRoundTrips = 20000;
    alignas(64) std::atomic<long> turn{0};
    std::thread partner([&] {
        PinTo(b);
        for (long i = 0; i < kRoundTrips; ++i)
        {
            while (turn.load(std::memory_order_acquire) != 2 * i + 1)
                ;
            turn.store(2 * i + 2, std::memory_order_release);
        }
    });
    PinTo(a);
    // The partner's first pass may wait for it to be scheduled: the clock starts once it answers.
    turn.store(1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 2)
        ;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 1; i < kRoundTrips; ++i)
    {
        turn.store(2 * i + 1, std::memory_order_release);
        while (turn.load(std::memory_order_acquire) != 2 * i + 2)
            ;
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    partner.join();
    return ns / double(2 * (kRoundTrips - 1));
}

} // namespace bench
