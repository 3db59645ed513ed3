// Kernel boot and teardown: the subsystem hooks run in order, the booting thread becomes the
// machine's first thread, the clock subsystem (scheduler and DPC thread) comes up between the
// object manager and the I/O manager; teardown runs the hooks the other way round.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel.h"
#include "sched.h"
#include "verifier.h"

namespace sim {

namespace {

struct Hook {
    int order;
    const char* name;
    void (*boot)(const KernelConfig&);
    void (*shutdown)();
};

// Filled during static initialisation, before any kernel boots.
std::vector<Hook>& Hooks()
{
    static std::vector<Hook> hooks;
    return hooks;
}

std::mutex g_kernelLock;
Kernel* g_kernel = nullptr;
KernelConfig g_config;
std::atomic<bool> g_kernelRunning{false};
PKTHREAD g_mainThread = nullptr;

[[noreturn]] void Fatal(const char* what)
{
    fprintf(stderr, "*** kernel: %s\n", what);
    abort();
}

std::vector<Hook> SortedHooks()
{
    std::vector<Hook> hooks = Hooks();
    std::stable_sort(hooks.begin(), hooks.end(), [](const Hook& a, const Hook& b) { return a.order < b.order; });
    return hooks;
}

// Makes the calling host thread a counted machine thread.
PKTHREAD AttachCurrent(const char* name)
{
    if (!KernelRunning())
        Fatal("a thread attached while no kernel is running");
    if (sched::CurrentThread())
        Fatal("a thread attached that is already one of the machine's threads");
    PKTHREAD thread = sched::NewThreadObject(name, false, nullptr);
    {
        sched::Lock lock(sched::DispatcherLock());
        sched::AddThread(thread);
    }
    sched::SetCurrentThread(thread);
    ke::SetIrql(PASSIVE_LEVEL);
    return thread;
}

void DetachCurrent(PKTHREAD thread)
{
    {
        sched::Lock lock(sched::DispatcherLock());
        sched::RemoveThread(lock, thread);
    }
    sched::SetCurrentThread(nullptr);
    ObfDereferenceObject(thread);
}

void ClockBoot(const KernelConfig& config)
{
    sched::ResetObjectRecords();
    sched::BootThreads();
    sched::BootScheduler(config.realTime, config.idleTimersDeadlockAfter);
    verifier::RegisterUnloadCheck("timers and DPCs", sched::CheckTimersAndDpcsAtUnload);
    g_mainThread = AttachCurrent("main");
    sched::StartDpcThread();
}

// Every thread but the booting one should have ended by now (the areas above stopped theirs);
// those that have not are reported and left blocked for good.
void ClockShutdown()
{
    sched::StopDpcThread();
    std::string left;
    size_t count = 0;
    {
        sched::Lock lock(sched::DispatcherLock());
        sched::Freeze();
        for (PKTHREAD thread : sched::Threads())
            if (thread != g_mainThread)
            {
                left += (count++ ? ", " : "") + thread->name;
            }
    }
    if (count)
        verifier::Report(verifier::Rule::ThreadAliveAtUnload, nullptr,
                         "%zu machine thread(s) still running at kernel shutdown: %s", count, left.c_str());
    if (g_mainThread)
        DetachCurrent(g_mainThread);
    g_mainThread = nullptr;
    sched::ShutdownScheduler();
    sched::ResetObjectRecords();
}

const SubsystemHook g_clockHook(order::Clock, "clock", ClockBoot, ClockShutdown);

} // namespace

SubsystemHook::SubsystemHook(int order, const char* name, void (*boot)(const KernelConfig&), void (*shutdown)())
{
    Hooks().push_back({order, name, boot, shutdown});
}

Kernel::Kernel(const KernelConfig& config) : config_(config)
{
    {
        std::lock_guard<std::mutex> guard(g_kernelLock);
        if (g_kernel)
            Fatal("a second kernel booted while one is running");
        g_kernel = this;
        g_config = config;
    }
    g_kernelRunning = true;
    for (const Hook& hook : SortedHooks())
        if (hook.boot)
            hook.boot(config);
}

Kernel::~Kernel()
{
    std::vector<Hook> hooks = SortedHooks();
    for (auto hook = hooks.rbegin(); hook != hooks.rend(); ++hook)
        if (hook->shutdown)
            hook->shutdown();
    g_kernelRunning = false;
    std::lock_guard<std::mutex> guard(g_kernelLock);
    g_kernel = nullptr;
    g_config = KernelConfig{};
}

const KernelConfig& CurrentConfig() { return g_config; }

bool KernelRunning() { return g_kernelRunning.load(); }

AttachedThread::AttachedThread(const char* name) : thread_(AttachCurrent(name)) {}

AttachedThread::~AttachedThread() { DetachCurrent(thread_); }

std::string CurrentThreadName()
{
    if (PKTHREAD self = sched::CurrentThread())
        return self->name;
    static std::atomic<unsigned> next{1};
    thread_local unsigned number = next.fetch_add(1);
    return "host thread " + std::to_string(number);
}

namespace clock {
void SleepFor(LONGLONG units)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -units;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
} // namespace clock

} // namespace sim
